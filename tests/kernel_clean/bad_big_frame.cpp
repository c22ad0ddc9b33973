// expect: frame size
void use(char *);
void f(void) { char big[4096]; use(big); }
