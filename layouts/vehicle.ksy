# layouts/vehicle.ksy - the vehicle type names of Syndicate levels as an enum,
# written by the build from kadromix's own table (tools/make_vehicle_layout).
# kadromix knows `enum: vehicle` without it; a layout meant for Kaitai's own
# tools as well imports this file and names the enum `vehicle::vehicle`.
meta:
  id: vehicle
enums:
  vehicle:
    0: invalid_0
    1: invalid_1
    2: army_car
    3: burning_army_car
    4: damaged_army_car
    5: train_head_5
    6: train_head_6
    7: burning_train_head
    8: damaged_train_head
    9: train_section_9
    10: train_section_10
    11: burning_train_section
    12: damaged_train_section
    13: standard_black_car_13
    14: standard_black_car_14
    15: burning_black_car
    16: damaged_black_car
    17: on_signal_fire_car
