// main.cc: the kestrune console program.
int main() { return 0; }
