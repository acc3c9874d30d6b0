// tavren: placeholder main until the host lands.
int main() { return 0; }
