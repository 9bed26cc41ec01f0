// Entry of the tovira executable.
int main() { return 0; }
