// expect: exception handling disabled
int f(int x) { if (x) throw 1; return 0; }
