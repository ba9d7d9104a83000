// gSOAP's static runtime refers to std::nothrow with a PC-relative
// relocation, which cannot reach libstdc++'s copy from a shared object.  A
// hidden definition of the tag object inside the library satisfies it; the
// object has no state, so the copy is indistinguishable from the original.
// <new> is deliberately not included: its declaration carries default
// visibility, and the tag type is declared here exactly as it is there.

namespace std {
struct nothrow_t {
    explicit nothrow_t() = default;
};
extern const nothrow_t nothrow __attribute__((visibility("hidden")));
const nothrow_t nothrow{};
}  // namespace std
