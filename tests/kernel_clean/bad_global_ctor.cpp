// expect: global constructor
int compute(void);
struct G { int v; G() : v(compute()) {} };
G global_g;
