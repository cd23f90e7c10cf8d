# demo.ksy - an example layout for kadromix's demo level (demo/GAME01.DAT,
# written by make_demo_level): the demo's bytes are a plain pattern, not a
# real level, so the values mean nothing; the layout shows each part of the
# language kadromix reads. doc/layouts.md walks through it.
meta:
  id: demo
  endian: le
  encoding: ASCII
  imports:
    - vehicle
doc: The first bytes of the demo level, its first records and two places further on.
seq:
  - id: magic
    doc: The demo level's first four bytes, checked on every read.
    contents: [0x00, 0x0b, 0x16, 0x21]
  - id: counts
    type: u2
    repeat: expr
    repeat-expr: 2
  - id: units
    doc: The start of section 2 (expr02.dat) read as 16-byte records.
    type: unit
    size: 16
    repeat: expr
    repeat-expr: 4
instances:
  section11_start:
    doc: The first bytes of section 11 (expr11.dat).
    pos: 0x1BD9B
    size: 8
  last_byte:
    pos: 116010 - 1
    type: u1
types:
  unit:
    seq:
      - id: kind
        type: u1
        enum: vehicle::vehicle
      - id: armed
        type: b1
      - id: damaged
        type: b1
      - id: team
        type: b6
      - id: hp
        type: u2
        valid:
          max: 65000
      - id: pos
        type: position
      - id: name
        type: strz
        size: 6
  position:
    seq:
      - id: x
        type: s2
      - id: y
        type: s2
      - id: z
        type: s2
