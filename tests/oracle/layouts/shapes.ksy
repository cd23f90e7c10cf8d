# Imported by records.ksy: a top type with a seq of its own and a nested
# type named shapes::point from outside.
meta:
  id: shapes
  endian: be
seq:
  - id: width
    type: u2
  - id: height
    type: u2
types:
  point:
    seq:
      - id: x
        type: s2
      - id: y
        type: u2le
