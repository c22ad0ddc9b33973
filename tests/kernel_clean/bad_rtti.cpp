// expect: dynamic_cast
struct A { virtual ~A(); };
// Deriving from the polymorphic A makes the downcast a run-time check.
struct B : A {};
bool f(A *a) { return dynamic_cast<B *>(a) != nullptr; }
