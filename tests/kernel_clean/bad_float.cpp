// expect: SSE register return with SSE disabled
double scale(double x) { return x * 1.5; }
