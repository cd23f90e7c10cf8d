# f4 and f8 in both byte orders (the demo's bytes make NaNs, huge and tiny
# numbers alike).
meta:
  id: reals
  endian: be
seq:
  - id: f_single
    type: f4
    repeat: expr
    repeat-expr: 40
  - id: f_double
    type: f8
    repeat: expr
    repeat-expr: 40
  - id: f_single_le
    type: f4le
    repeat: expr
    repeat-expr: 40
  - id: f_double_le
    type: f8le
    repeat: expr
    repeat-expr: 40
