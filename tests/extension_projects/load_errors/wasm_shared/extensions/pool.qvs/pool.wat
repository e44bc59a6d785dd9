;; The least a module exports to be an extension.
(module
  (memory (export "memory") 1)
  (func (export "qvs_alloc") (param i32) (result i32) (i32.const 8))
  (func (export "qvs_free") (param i32 i32))
  (func (export "qvs_call") (param i32 i32 i32) (result i64) (i64.const 0)))
