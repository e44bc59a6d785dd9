;; A module that breaks the memory protocol in the ways a call can, chosen by
;; the call id; it counts the buffers the host frees.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $proc_exit (param i32)))
  (memory (export "memory") 1)
  (global $next (mut i32) (i32.const 1024))
  (global $frees (mut i32) (i32.const 0))
  ;; result envelopes
  (data (i32.const 16) "\00\03\07\00\00\00\00\00\00\00")            ;; Int 7
  (data (i32.const 32) "\00\05\02\00\00\00no")                      ;; String "no"
  (data (i32.const 48) "\02\01")                                    ;; marker 2
  ;; a Thing of module 5 (some other module)
  (data (i32.const 96) "\00\03\00\00\00\00\00\00\00\00")            ;; Int, the count of frees
  (data (i32.const 64) "\00\09\05\00\00\00\00\00\00\00\01\00\00\00\01\00\00\00\00\00\00\00\05\00\00\00Thing")
  (func (export "qvs_alloc") (param $len i32) (result i32)
    (local $p i32)
    (local.set $p (global.get $next))
    (global.set $next (i32.add (global.get $next) (local.get $len)))
    (local.get $p))
  (func (export "qvs_free") (param i32 i32)
    (global.set $frees (i32.add (global.get $frees) (i32.const 1))))
  (func $packed (param $ptr i32) (param $len i32) (result i64)
    (i64.or (i64.shl (i64.extend_i32_u (local.get $ptr)) (i64.const 32)) (i64.extend_i32_u (local.get $len))))
  (func (export "qvs_call") (param $id i32) (param $ptr i32) (param $len i32) (result i64)
    (if (i32.eq (local.get $id) (i32.const 1)) (then (return (call $packed (i32.const 65530) (i32.const 10)))))
    (if (i32.eq (local.get $id) (i32.const 2)) (then (return (i64.const 0))))
    (if (i32.eq (local.get $id) (i32.const 3)) (then unreachable))
    (if (i32.eq (local.get $id) (i32.const 4)) (then (call $proc_exit (i32.const 3))))
    (if (i32.eq (local.get $id) (i32.const 5)) (then (return (call $packed (i32.const 16) (i32.const 5000)))))
    (if (i32.eq (local.get $id) (i32.const 6)) (then (return (call $packed (i32.const 32) (i32.const 8)))))
    (if (i32.eq (local.get $id) (i32.const 7)) (then (return (call $packed (i32.const 48) (i32.const 2)))))
    (if (i32.eq (local.get $id) (i32.const 9))
      (then
        (i32.store (i32.const 98) (global.get $frees))
        (return (call $packed (i32.const 96) (i32.const 10)))))
    (if (i32.eq (local.get $id) (i32.const 10)) (then (return (call $packed (i32.const 64) (i32.const 31)))))
    (call $packed (i32.const 16) (i32.const 10))))
