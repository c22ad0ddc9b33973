// expect: uses floating point
// Floating point that never reaches a register the compiler refuses.
float ratio;
void set_ratio(int a) { ratio = a; }
