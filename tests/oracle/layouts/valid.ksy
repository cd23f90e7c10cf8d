# contents and valid (a value alone, eq, min, max, min and max, any-of),
# all met by the demo level's bytes; the oracle also reads a level that
# breaks them, where Kaitai's parser stops at the field kadromix flags.
meta:
  id: valid
  endian: le
seq:
  - id: magic
    contents: [0x00, 0x0b, 0x16, "!"]
  - id: text_magic
    contents: ",7BM"
  - id: alone
    type: u1
    valid: 0x25
  - id: with_eq
    type: u1
    valid:
      eq: 48
  - id: at_least
    type: u2
    valid:
      min: 100
  - id: at_most
    type: s2
    valid:
      max: 0x7000
  - id: between
    type: u4
    valid:
      min: 1000
      max: 4000000000
  - id: one_of
    type: u1
    valid:
      any-of: [1, 2, 0x93, 3]
  - id: bits_between
    type: b5
    valid:
      min: 2
      max: 20
  - id: real_max
    type: f4
    valid:
      max: 10
