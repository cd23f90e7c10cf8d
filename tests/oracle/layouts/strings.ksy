# str and strz in ASCII, UTF-8 and CP437, from meta and per field; the
# oracle writes text (and bytes that are not text) where they lie.
meta:
  id: strings
  encoding: UTF-8
seq:
  - id: utf8
    type: str
    size: 24
  - id: utf8z
    type: strz
    size: 24
  - id: ascii
    type: str
    size: 16
    encoding: ASCII
  - id: asciiz
    type: strz
    size: 16
    encoding: ascii
  - id: dos
    type: str
    size: 32
    encoding: CP437
  - id: dosz
    type: strz
    size: 12
    encoding: IBM437
  - id: names
    type: strz
    size: 8
    repeat: expr
    repeat-expr: 3
  - id: raw
    size: 10
  - id: patterned
    type: str
    size: 64
  - id: patterned_ascii
    type: str
    size: 64
    encoding: ASCII
  - id: patterned_dos
    type: str
    size: 64
    encoding: CP437
