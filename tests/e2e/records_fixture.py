# records_fixture.py - the layout and the level the records tests share:
# twelve 22-byte unit records in section 2 (a vehicle enum, a bit flag and
# a 7-bit number sharing a byte, a u2 with valid, a strz, an f4 and a u8)
# after an 8-byte raw header, and the values written into a patterned level
# with struct, so that every test knows what each field holds without
# asking the tool.
#
# Relies on kadromix_harness's level_image; on Kaitai's big-endian bit
# order (the first bit field takes the most significant bits of its byte).
import struct

from kadromix_harness import level_image

LAYOUT_NAME = "units.ksy"
LAYOUT = """\
meta:
  id: test_level
  endian: le
seq:
  - id: header
    size: 8
  - id: units
    type: unit
    repeat: expr
    repeat-expr: 12
types:
  unit:
    seq:
      - id: kind
        type: u1
        enum: vehicle
      - id: armed
        type: b1
      - id: team
        type: b7
      - id: hp
        type: u2
        valid:
          max: 1000
      - id: name
        type: strz
        size: 6
        encoding: ASCII
      - id: speed
        type: f4
      - id: score
        type: u8
"""

UNIT_BASE = 8
UNIT_SIZE = 22
UNITS = 12
FIELDS_PER_UNIT = 7
KINDS = (2, 5, 13, 17, 0, 3, 4, 9, 12, 14, 15, 16)
# The vehicle type names, as the editor shows them (the enum's identifiers
# put spaces as underscores and a code after a shared name).
VEHICLE_NAMES = ("invalid", "invalid", "army car", "burning army car", "damaged army car", "train head",
                 "train head", "burning train head", "damaged train head", "train section", "train section",
                 "burning train section", "damaged train section", "standard black car", "standard black car",
                 "burning black car", "damaged black car", "on signal fire car")


def unit_name(i):
    # Unit 5's name would be a formula in a spreadsheet.
    return "=1+2" if i == 5 else "u%02d" % i


def unit_values(i):
    return {"kind": KINDS[i], "armed": i % 2 == 1, "team": i + 1, "hp": 100 + i, "name": unit_name(i),
            "speed": i + 0.25, "score": (1 << 40) + i}


def pack_unit(values):
    flags = (0x80 if values["armed"] else 0) | values["team"]
    return struct.pack("<BBH6sfQ", values["kind"], flags, values["hp"], values["name"].encode("ascii").ljust(6, b"\0"),
                       values["speed"], values["score"])


def unit_offset(i):
    return UNIT_BASE + UNIT_SIZE * i


def records_level(family=0, changes=None):
    """The level with the twelve units; `changes` maps (unit, field) to a new value."""
    image = bytearray(level_image(family))
    for i in range(UNITS):
        values = unit_values(i)
        for (unit, key), value in (changes or {}).items():
            if unit == i:
                values[key] = value
        image[unit_offset(i):unit_offset(i) + UNIT_SIZE] = pack_unit(values)
    return bytes(image)


def read_unit(data, i):
    kind, flags, hp, name, speed, score = struct.unpack_from("<BBH6sfQ", data, unit_offset(i))
    return {"kind": kind, "armed": flags & 0x80 != 0, "team": flags & 0x7F, "hp": hp,
            "name": name.split(b"\0")[0].decode("latin-1"), "speed": speed, "score": score}
