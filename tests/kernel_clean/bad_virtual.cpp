// expect: virtual functions
struct Base { virtual int v(); };
int Base::v() { return 1; }
int f(Base *b) { return b->v(); }
