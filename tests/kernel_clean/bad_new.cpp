// expect: uses new/delete
struct S { int x; };
S *f(void) { return new S(); }
void g(S *s) { delete s; }
