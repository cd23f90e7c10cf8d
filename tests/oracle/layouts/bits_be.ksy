# Bit fields in Kaitai's default (big-endian) bit order: sharing bytes,
# spanning bytes, repeated, b1 as booleans, bits left over after a record
# continued by its parent, realigned by a byte-sized field, a le field
# after realignment.
meta:
  id: bits_be
  endian: le
seq:
  - id: one
    type: b1
  - id: three
    type: b3
  - id: twelve
    type: b12
  - id: odd
    type: b7
    repeat: expr
    repeat-expr: 5
  - id: aligned
    type: u1
  - id: wide
    type: b32
  - id: wider
    type: b29
  - id: tail_bits
    type: ends_in_bits
  - id: continued
    type: b5
  - id: flags
    type: b1
    repeat: expr
    repeat-expr: 13
  - id: after
    type: u2
  - id: little_bits
    type: b5le
  - id: little_more
    type: b11le
  - id: packed
    type: packed
    repeat: expr
    repeat-expr: 6
  - id: last
    type: u1
types:
  ends_in_bits:
    seq:
      - id: head
        type: u1
      - id: low
        type: b3
  packed:
    seq:
      - id: p
        type: b3
      - id: q
        type: b2
