// The dynamic script value.
//
// A Value is 16 bytes: a kind byte, a flag saying whether the payload is a
// retained heap pointer, a sub-kind byte, a 32-bit aux field and an 8-byte
// payload. Scalars live inline; everything else points at a HeapObject.
// Copying a Value retains its heap part (this is `value_clone`): text is
// immutable and shared, containers are shared and mutable, and the few kinds
// whose copies must go on independently (Md5, Mysql, Reqwest, Process ...)
// are copied on write by their methods through `Value::unshare<T>()`.
//
// Payload records live in value_objects.h (core kinds) and value_handles.h
// (module and handle kinds); conversions and operators in value_ops.h; text
// forms in value_text.h; equality, copies and the cycle test in
// value_graph.h. This header includes all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lang/heap.h"

namespace qv {

// Script-visible kinds, in the order every kind-indexed table uses.
enum class ValueKind : std::uint8_t {
    Null,
    Empty,
    Int,
    Float,
    Bool,
    String,
    Bytes,
    Array,
    Object,
    Instance,
    LocalFunction,
    Function,
    Closure,
    NativeFunction,
    ExtensionFunction,
    ExtensionObject,
    Ffi,
    Class,
    Regex,
    Date,
    Base64,
    Fs,
    Html,
    Crypto,
    Url,
    Path,
    QV,
    Math,
    Md5,
    Modbus,
    Mysql,
    MysqlTransaction,
    Net,
    WebServer,
    TcpServer,
    TcpClient,
    UdpSocket,
    WsServer,
    WsSocket,
    Process,
    Reqwest,
    Device,
    Task,
    Timer,
    Iterator,
    BoundMethod,
};

inline constexpr std::size_t kValueKindCount = 46;

// Name of the enumerator itself ("Null", "LocalFunction", ...), for
// diagnostics; the script-visible name is `value_type_name`.
std::string_view value_kind_name(ValueKind kind);

// Sub-kinds of an Ffi value.
enum class FfiKind : std::uint8_t { Module = 0, Library = 1, Pointer = 2, Buffer = 3 };

// Kinds whose payload is one immutable text (a StringObject).
constexpr bool kind_holds_text(ValueKind k) {
    switch (k) {
        case ValueKind::String:
        case ValueKind::NativeFunction:
        case ValueKind::Base64:
        case ValueKind::Fs:
        case ValueKind::Html:
        case ValueKind::Crypto:
        case ValueKind::Url:
        case ValueKind::Path:
            return true;
        default:
            return false;
    }
}

// The function kinds that compare by function index.
constexpr bool kind_is_script_function(ValueKind k) {
    return k == ValueKind::LocalFunction || k == ValueKind::Function || k == ValueKind::Closure;
}

// Immutable shared text with a lazily cached hash and character count.
//
// Its bytes are either its own (allocated with it, followed by a NUL) or a
// prefix of a shared growable block. Appending to a text that ends where its
// block's written bytes end writes into the block's spare room and makes a
// new, longer text over the same block: no text ever changes, and a text
// built by repeated appends costs amortised constant time per append.
class StringObject final : public HeapObject {
public:
    static Ref<StringObject> make(std::string_view text);
    // The text of `a` followed by `b`, built in place.
    static Ref<StringObject> concat(std::string_view a, std::string_view b);
    // A text of at most `capacity` bytes that `fill(char* buffer)` writes in
    // place, answering how many it wrote: a large text read from a file is
    // then held once, not twice.
    template <class Fill>
    static Ref<StringObject> make_filled(std::size_t capacity, Fill&& fill) {
        auto* s = new (::operator new(sizeof(StringObject) + capacity)) StringObject(0, nullptr, nullptr);
        Ref<StringObject> ref(s);
        s->data_ = s->inline_;
        s->size_ = fill(s->inline_);
        s->inline_[s->size_] = '\0';
        return ref;
    }
    // `a` followed by `b`, in the spare room of a's block when it can be.
    static Ref<StringObject> append(const StringObject& a, const StringObject& b);

    std::string_view view() const noexcept { return {data_, size_}; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t hash() const noexcept {
        if (hash_ == 0) hash_ = std::hash<std::string_view>{}(view());  // 0 is computed again: harmless
        return hash_;
    }
    // Characters as utf8_char_count counts them, counted once.
    std::size_t char_count() const noexcept;
    // Every character one byte (ASCII, when the text is valid UTF-8): character
    // positions are byte offsets.
    bool chars_are_bytes() const noexcept { return char_count() == size_; }
    // Byte offset where character `index` starts, as utf8_char_length counts
    // characters; size() when the text has no more characters. Positions
    // are bytes in a text whose characters all are; a longer text of other
    // characters builds an index of them on the first call, once, after
    // which every call takes constant time (values never cross threads).
    std::size_t char_offset(std::size_t index) const noexcept;
    // Whether that index has been built.
    bool has_char_index() const noexcept { return (block_ & kIndexTag) != 0; }
    // Where a search of a table by this text last found it, for searches
    // by keys that vary at one code site (OrderedTable::find_by_key_memory):
    // a guess, checked against the entry there.
    std::uint32_t found_at() const noexcept { return found_at_; }
    void note_found_at(std::uint32_t position) const noexcept { found_at_ = position; }

    ~StringObject() override;
    static void operator delete(void* p) { ::operator delete(p); }

private:
    struct Block;
    struct CharIndex;
    static constexpr std::uint32_t kUncounted = 0xFFFFFFFFu;
    static constexpr std::uintptr_t kIndexTag = 1;

    StringObject(std::size_t size, const char* data, Block* block)
        : size_(size), data_(data), block_(reinterpret_cast<std::uintptr_t>(block)) {}
    Block* block() const noexcept;
    const CharIndex* char_index() const noexcept;

    mutable std::uint32_t chars_ = kUncounted;  // fits in the base's tail padding
    std::size_t size_;
    mutable std::size_t hash_ = 0;
    const char* data_;
    // The shared block holding the bytes (0 when they are inline); or, once
    // the text has a character index, that index tagged with kIndexTag,
    // which then keeps the block.
    mutable std::uintptr_t block_;
    mutable std::uint32_t found_at_ = 0;  // before the bytes, in what would be padding
    char inline_[1];
};

static_assert(sizeof(StringObject) <= 56, "the count sits in the base's padding");

using Text = Ref<StringObject>;

inline Ref<StringObject> StringObject::make(std::string_view text) {
    // inline_ is the last member, so sizeof covers the header and the NUL.
    void* mem = ::operator new(sizeof(StringObject) + text.size());
    auto* s = new (mem) StringObject(text.size(), nullptr, nullptr);
    s->data_ = s->inline_;
    if (!text.empty()) std::memcpy(s->inline_, text.data(), text.size());
    s->inline_[text.size()] = '\0';
    return Ref<StringObject>(s);
}

inline Ref<StringObject> StringObject::concat(std::string_view a, std::string_view b) {
    const std::size_t size = a.size() + b.size();
    void* mem = ::operator new(sizeof(StringObject) + size);
    auto* s = new (mem) StringObject(size, nullptr, nullptr);
    s->data_ = s->inline_;
    if (!a.empty()) std::memcpy(s->inline_, a.data(), a.size());
    if (!b.empty()) std::memcpy(s->inline_ + a.size(), b.data(), b.size());
    s->inline_[size] = '\0';
    return Ref<StringObject>(s);
}

// Payload records (complete definitions in value_objects.h / value_handles.h).
struct BytesObject;
struct ArrayObject;
struct MapObject;
struct InstanceObject;
struct ClosureObject;
struct CellObject;
struct ExtensionFunctionObject;
struct ExtensionObjectHandle;
struct ClassObject;
struct RegexObject;
struct DateObject;
struct IteratorObject;
struct BoundMethodObject;
struct Md5Object;
struct TaskObject;
struct TimerObject;
struct ServicePayload;

// The compiled chunk (lang/chunk.h, `struct Chunk : HeapObject`). Values hold
// it as a HeapObject; `Value::chunk<Chunk>()` gives it back where the type is
// complete.
struct Chunk;

class Value {
public:
    Value() noexcept : kind_(ValueKind::Null), heap_(0), sub_(0), spare_(0), aux_(0), i_(0) {}
    // Copies move the two 8-byte words (the spare byte is always 0). Two
    // word moves, not one 16-byte move: values are mostly built by two word
    // stores, which a wider load could not take over without a stall.
    Value(const Value& o) noexcept {
        copy_bits(o);
        if (heap_) p_->retain();
    }
    Value(Value&& o) noexcept {
        copy_bits(o);
        o.kind_ = ValueKind::Null;
        o.heap_ = 0;
        o.i_ = 0;
    }
    Value& operator=(const Value& o) noexcept {
        if (o.heap_) o.p_->retain();
        release();
        copy_bits(o);
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            release();
            copy_bits(o);
            o.kind_ = ValueKind::Null;
            o.heap_ = 0;
            o.i_ = 0;
        }
        return *this;
    }
    ~Value() { release(); }
    // Drops what the value holds and makes it Empty, in place, with one
    // store: the payload word keeps its bits, which no Empty reads (a method
    // mark is told by its sub-kind byte, cleared here).
    void clear_to_empty() noexcept {
        release();
        kind_ = ValueKind::Empty;
        heap_ = 0;
        sub_ = 0;
        spare_ = 0;
        aux_ = 0;
    }

    // --- constructors -----------------------------------------------------
    static Value null() noexcept { return Value(); }
    static Value empty() noexcept { return bare(ValueKind::Empty); }
    static Value integer(std::int64_t v) noexcept {
        Value r = bare(ValueKind::Int);
        r.i_ = v;
        return r;
    }
    static Value number(double v) noexcept {
        Value r = bare(ValueKind::Float);
        r.f_ = v;
        return r;
    }
    static Value boolean(bool v) noexcept {
        Value r = bare(ValueKind::Bool);
        r.i_ = v ? 1 : 0;  // one word store; b_ is its first byte
        return r;
    }
    static Value string(std::string_view text) { return text_value(ValueKind::String, StringObject::make(text)); }
    static Value string(Text text) noexcept { return text_value(ValueKind::String, std::move(text)); }
    // A value of a text-holding kind (String, NativeFunction, Base64, Fs, Html,
    // Crypto, Url, Path).
    static Value text_value(ValueKind kind, std::string_view text) {
        return text_value(kind, StringObject::make(text));
    }
    static Value text_value(ValueKind kind, Text text) noexcept { return from_heap(kind, std::move(text)); }
    static Value native_function(std::string_view name) { return text_value(ValueKind::NativeFunction, name); }

    static Value bytes(Ref<BytesObject> b) noexcept { return from_heap(ValueKind::Bytes, std::move(b)); }
    static Value array(Ref<ArrayObject> a) noexcept { return from_heap(ValueKind::Array, std::move(a)); }
    static Value object(Ref<MapObject> m) noexcept { return from_heap(ValueKind::Object, std::move(m)); }
    static Value instance(Ref<InstanceObject> i) noexcept { return from_heap(ValueKind::Instance, std::move(i)); }
    static Value local_function(std::uint32_t index) noexcept {
        Value r = bare(ValueKind::LocalFunction);
        r.aux_ = index;
        return r;
    }
    // `chunk` is a Chunk (held as its HeapObject base).
    static Value function(Ref<HeapObject> chunk, std::uint32_t index) noexcept {
        Value r = from_heap(ValueKind::Function, std::move(chunk));
        r.aux_ = index;
        return r;
    }
    static Value closure(Ref<ClosureObject> c) noexcept;  // value_objects.h
    static Value extension_function(Ref<ExtensionFunctionObject> f) noexcept {
        return from_heap(ValueKind::ExtensionFunction, std::move(f));
    }
    static Value extension_object(Ref<ExtensionObjectHandle> h) noexcept {
        return from_heap(ValueKind::ExtensionObject, std::move(h));
    }
    // Sub-kind Module has no handle; the others hold one.
    static Value ffi(FfiKind sub, Ref<HeapObject> handle = {}) noexcept {
        Value r = handle ? from_heap(ValueKind::Ffi, std::move(handle)) : bare(ValueKind::Ffi);
        r.sub_ = static_cast<std::uint8_t>(sub);
        return r;
    }
    static Value class_value(Ref<ClassObject> c) noexcept { return from_heap(ValueKind::Class, std::move(c)); }
    static Value regex(Ref<RegexObject> r) noexcept { return from_heap(ValueKind::Regex, std::move(r)); }
    static Value date(Ref<DateObject> d) noexcept { return from_heap(ValueKind::Date, std::move(d)); }
    static Value md5(Ref<Md5Object> m) noexcept { return from_heap(ValueKind::Md5, std::move(m)); }
    // Mysql, MysqlTransaction, Process, Reqwest, Device (open port) and the
    // network handles (WebServer .. WsSocket): payloads whose fields belong
    // to their module. A Device without payload is the `device` module value.
    static Value service(ValueKind kind, Ref<ServicePayload> p) noexcept {
        return p ? from_heap(kind, std::move(p)) : bare(kind);
    }
    static Value task(Ref<TaskObject> t) noexcept { return from_heap(ValueKind::Task, std::move(t)); }
    static Value timer(Ref<TimerObject> t) noexcept { return from_heap(ValueKind::Timer, std::move(t)); }
    static Value iterator(Ref<IteratorObject> it) noexcept { return from_heap(ValueKind::Iterator, std::move(it)); }
    static Value bound_method(Ref<BoundMethodObject> b) noexcept {
        return from_heap(ValueKind::BoundMethod, std::move(b));
    }
    // Kinds without payload: Null, Empty, QV, Math, Modbus, Net, Device (module).
    static Value module(ValueKind kind) noexcept { return bare(kind); }
    // What the runnable code's method lookup leaves in a register that only
    // the Call after it reads, in place of a bound method: the register of
    // the receiver and, for a method of a class, the member the class's
    // shared methods hold (null otherwise). An Empty with a mark no other
    // value has, so that anything else seeing it sees Empty.
    static Value method_mark(std::uint32_t receiver_register, const void* method) noexcept {
        Value r = bare(ValueKind::Empty);
        r.sub_ = 1;
        r.aux_ = receiver_register;
        r.vp_ = method;
        return r;
    }
    bool is_method_mark() const noexcept { return kind_ == ValueKind::Empty && sub_ == 1; }
    std::uint32_t method_mark_register() const noexcept { return aux_; }
    const void* method_mark_method() const noexcept { return vp_; }

    // Convenience makers for fresh containers (value_objects.h).
    static Value new_array();
    static Value new_object();

    // --- inspection -------------------------------------------------------
    ValueKind kind() const noexcept { return kind_; }
    bool is(ValueKind k) const noexcept { return kind_ == k; }
    bool is_null() const noexcept { return kind_ == ValueKind::Null; }
    bool is_empty() const noexcept { return kind_ == ValueKind::Empty; }
    bool is_null_or_empty() const noexcept { return kind_ == ValueKind::Null || kind_ == ValueKind::Empty; }
    bool is_int() const noexcept { return kind_ == ValueKind::Int; }
    bool is_float() const noexcept { return kind_ == ValueKind::Float; }
    bool is_bool() const noexcept { return kind_ == ValueKind::Bool; }
    bool is_string() const noexcept { return kind_ == ValueKind::String; }
    bool is_bytes() const noexcept { return kind_ == ValueKind::Bytes; }
    bool is_array() const noexcept { return kind_ == ValueKind::Array; }
    bool is_object() const noexcept { return kind_ == ValueKind::Object; }
    bool is_instance() const noexcept { return kind_ == ValueKind::Instance; }
    bool is_class() const noexcept { return kind_ == ValueKind::Class; }
    bool is_iterator() const noexcept { return kind_ == ValueKind::Iterator; }
    bool is_bound_method() const noexcept { return kind_ == ValueKind::BoundMethod; }
    bool is_script_function() const noexcept { return kind_is_script_function(kind_); }
    bool holds_text() const noexcept { return kind_holds_text(kind_); }
    // True when the payload is a retained heap object.
    bool has_heap() const noexcept { return heap_ != 0; }

    // --- scalar access (caller checks the kind) ---------------------------
    std::int64_t as_int() const noexcept { return i_; }
    double as_float() const noexcept { return f_; }
    bool as_bool() const noexcept { return b_; }

    // --- text kinds -------------------------------------------------------
    std::string_view text() const noexcept { return static_cast<const StringObject*>(p_)->view(); }
    StringObject& text_object() const noexcept { return *static_cast<StringObject*>(p_); }
    Text text_ref() const noexcept { return Text(static_cast<StringObject*>(p_)); }

    // --- function kinds ---------------------------------------------------
    // Function index of LocalFunction, Function and Closure.
    std::uint32_t function_index() const noexcept { return aux_; }
    FfiKind ffi_kind() const noexcept { return static_cast<FfiKind>(sub_); }

    // --- heap payloads (caller checks the kind) ---------------------------
    HeapObject* heap() const noexcept { return heap_ ? p_ : nullptr; }
    template <class T>
    T& payload() const noexcept {
        return *static_cast<T*>(p_);
    }
    template <class T>
    Ref<T> payload_ref() const noexcept {
        return Ref<T>(static_cast<T*>(p_));
    }
    BytesObject& as_bytes() const noexcept { return payload<BytesObject>(); }
    ArrayObject& as_array() const noexcept { return payload<ArrayObject>(); }
    MapObject& as_object() const noexcept { return payload<MapObject>(); }
    InstanceObject& as_instance() const noexcept { return payload<InstanceObject>(); }
    ClosureObject& as_closure() const noexcept { return payload<ClosureObject>(); }
    ExtensionFunctionObject& as_extension_function() const noexcept { return payload<ExtensionFunctionObject>(); }
    ExtensionObjectHandle& as_extension_object() const noexcept { return payload<ExtensionObjectHandle>(); }
    ClassObject& as_class() const noexcept { return payload<ClassObject>(); }
    RegexObject& as_regex() const noexcept { return payload<RegexObject>(); }
    DateObject& as_date() const noexcept { return payload<DateObject>(); }
    Md5Object& as_md5() const noexcept { return payload<Md5Object>(); }
    TaskObject& as_task() const noexcept { return payload<TaskObject>(); }
    TimerObject& as_timer() const noexcept { return payload<TimerObject>(); }
    IteratorObject& as_iterator() const noexcept { return payload<IteratorObject>(); }
    BoundMethodObject& as_bound_method() const noexcept { return payload<BoundMethodObject>(); }
    // Null for a Device module value.
    ServicePayload* as_service() const noexcept;  // value_handles.h

    // The chunk of a Function (for a Closure use as_closure().chunk). C is
    // the compiler's Chunk; it must be complete where this is used.
    template <class C = Chunk>
    C& chunk() const noexcept {
        return static_cast<C&>(*p_);
    }

    // Copy-on-write access for kinds whose copies must behave independently
    // (Md5 state, Mysql/Reqwest/Process settings): when the payload is shared
    // it is replaced by a private clone first. T must provide clone().
    template <class T>
    T& unshare() {
        if (p_->ref_count() > 1) {
            auto fresh = static_cast<T*>(p_)->clone();
            HeapObject* np = fresh.leak();
            p_->release();
            p_ = np;
        }
        return *static_cast<T*>(p_);
    }

    // Identity of the shared part (for equality by identity and visited sets).
    const void* identity() const noexcept { return heap_ ? p_ : nullptr; }

private:
    static Value bare(ValueKind k) noexcept {
        Value r;
        r.kind_ = k;
        return r;
    }
    template <class T>
    static Value from_heap(ValueKind k, Ref<T> obj) noexcept {
        Value r;
        r.kind_ = k;
        HeapObject* p = obj.leak();
        if (p) {
            r.heap_ = 1;
            r.p_ = p;
        }
        return r;
    }
    void release() noexcept {
        if (heap_) p_->release();
    }
    void copy_bits(const Value& o) noexcept {
        std::uint64_t head, body;
        std::memcpy(&head, &o, 8);
        std::memcpy(&body, reinterpret_cast<const char*>(&o) + 8, 8);
        std::memcpy(static_cast<void*>(this), &head, 8);
        std::memcpy(reinterpret_cast<char*>(this) + 8, &body, 8);
    }

    ValueKind kind_;
    std::uint8_t heap_;
    std::uint8_t sub_;
    [[maybe_unused]] std::uint8_t spare_;  // keeps the padding byte defined
    std::uint32_t aux_;
    union {
        std::int64_t i_;
        double f_;
        bool b_;
        HeapObject* p_;
        const void* vp_;  // a method mark's member
    };
};

static_assert(sizeof(Value) == 16, "Value must stay 16 bytes");

// Whether `v` may hold other values (and so reach a container): false for
// numbers, texts and the other leaf kinds, which a store decides at once.
inline bool value_holds_values(const Value& v) noexcept {
    switch (v.kind()) {
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance:
        case ValueKind::Class:
        case ValueKind::Closure:
        case ValueKind::Iterator:
        case ValueKind::BoundMethod: return true;
        default: return false;
    }
}

// `value_clone`: the copy made whenever a value is read. Scalars are copied,
// text and containers and handles shared by reference count.
inline Value value_clone(const Value& v) noexcept { return v; }

// Script-visible type name ("Int", "Fn", "Object", the extension object's
// type name, "FfiLibrary", ...).
std::string_view value_type_name(const Value& v);

}  // namespace qv

#include "lang/value_objects.h"
#include "lang/value_instance.h"
#include "lang/value_handles.h"
#include "lang/value_ops.h"
#include "lang/value_text.h"
#include "lang/value_graph.h"
