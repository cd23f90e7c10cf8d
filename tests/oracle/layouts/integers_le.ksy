# Every integer type, the meta's little-endian order and both suffixes,
# straddling the boundary of sections 1 and 2 (offset 8).
meta:
  id: integers_le
  endian: le
seq:
  - id: a_u1
    type: u1
  - id: a_s1
    type: s1
  - id: a_u2
    type: u2
  - id: a_s2
    type: s2
  - id: a_u4
    type: u4
  - id: a_s4
    type: s4
  - id: a_u8
    type: u8
  - id: a_s8
    type: s8
  - id: b_u2be
    type: u2be
  - id: b_s2be
    type: s2be
  - id: b_u4be
    type: u4be
  - id: b_s4be
    type: s4be
  - id: b_u8be
    type: u8be
  - id: b_s8be
    type: s8be
  - id: c_u4le
    type: u4le
  - id: c_s8le
    type: s8le
