# Bit fields in the little-endian bit order from meta, a be field after a
# byte-sized one, bits inside sized records, bit fields carrying an enum.
meta:
  id: bits_le
  endian: be
  bit-endian: le
seq:
  - id: a
    type: b4
  - id: b
    type: b9
  - id: c
    type: b1
  - id: d
    type: b30
  - id: e
    type: b2
    enum: two_bits
    repeat: expr
    repeat-expr: 7
  - id: byte
    type: u1
  - id: big_order
    type: b6be
  - id: boxed
    type: box
    size: 3
    repeat: expr
    repeat-expr: 4
  - id: rest
    type: b17
enums:
  two_bits:
    0: zero
    1: one
    3: three
types:
  box:
    seq:
      - id: x
        type: b10
      - id: y
        type: b10
