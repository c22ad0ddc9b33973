// expect: uses floating point
double scale(double x) { return x * 1.5; }
