# Enums on unsigned, signed and bit fields, values without a name shown as
# numbers, the vehicle names from the shipped layouts/vehicle.ksy, an enum
# of a nested type named from outside it.
meta:
  id: enums
  endian: le
  imports:
    - vehicle
seq:
  - id: kinds
    type: u1
    enum: kind
    repeat: expr
    repeat-expr: 12
  - id: cars
    type: u1
    enum: vehicle::vehicle
    repeat: expr
    repeat-expr: 24
  - id: signed
    type: s1
    enum: sign
    repeat: expr
    repeat-expr: 8
  - id: wide
    type: u2
    enum: kind
  - id: nibble
    type: b4
    enum: kind
    repeat: expr
    repeat-expr: 6
  - id: inner
    type: holder
  - id: outer_view
    type: u1
    enum: holder::mood
enums:
  kind:
    0: none
    11: eleven
    0x16: twenty_two
    33:
      id: thirty_three
      doc: a value with a doc of its own
    9: nine
  sign:
    -128: lowest
    -1: minus_one
    0: zero
    127: highest
types:
  holder:
    seq:
      - id: mood
        type: u1
        enum: mood
    enums:
      mood:
        0x25: calm
        0x30: angry
