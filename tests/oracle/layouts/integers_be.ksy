# The meta's big-endian order for unsuffixed types, read further into the
# file (section 3 starts at 0x8008) through a raw gap.
meta:
  id: integers_be
  endian: be
seq:
  - id: gap
    size: 0x8008 - 3
  - id: straddle
    type: u4
  - id: values
    type: s2
    repeat: expr
    repeat-expr: 9
  - id: wide
    type: u8
    repeat: expr
    repeat-expr: 3
  - id: little
    type: s4le
    repeat: expr
    repeat-expr: 3
