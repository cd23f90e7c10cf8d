# User types: nested, sized (instances inside count from the record's
# start) and unsized (they count from the enclosing bytes), repeated, arrays
# of arrays, types from an imported layout, a type-level byte order,
# top-level instances at computed positions, a repeated instance of a type.
meta:
  id: records
  endian: le
  imports:
    - shapes
seq:
  - id: header
    type: header
  - id: units
    type: unit
    size: 12
    repeat: expr
    repeat-expr: 5
  - id: grid
    type: row
    repeat: expr
    repeat-expr: 3
  - id: points
    type: shapes::point
    repeat: expr
    repeat-expr: 2
  - id: box
    type: shapes
  - id: motorola
    type: big_type
instances:
  far_unit:
    pos: 0x8008 + 12 * 3
    type: unit
    size: 12
  offsets:
    pos: (116010 - 16) / 2 * 2 - 8 % 3
    type: u2
    repeat: expr
    repeat-expr: 4
  sectioned:
    pos: -7 / 2 + 0x11568 + 4
    type: shapes::point
    repeat: expr
    repeat-expr: 2
types:
  header:
    seq:
      - id: version
        type: u2
      - id: count
        type: u2be
    instances:
      peek:
        pos: 20
        type: u1
  unit:
    seq:
      - id: kind
        type: u1
      - id: hp
        type: u2
      - id: pos
        type: vec
    instances:
      tail:
        pos: 10
        type: u2
    types:
      vec:
        seq:
          - id: x
            type: s2
          - id: y
            type: s2
  row:
    seq:
      - id: cells
        type: u1
        repeat: expr
        repeat-expr: 4
      - id: inner
        type: cell_pair
        repeat: expr
        repeat-expr: 2
  cell_pair:
    seq:
      - id: left
        type: s1
      - id: right
        type: s1
  big_type:
    meta:
      endian: be
    seq:
      - id: value
        type: u4
      - id: signed
        type: s2
