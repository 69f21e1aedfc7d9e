// The program the trust tests sign: it only has to be a valid executable.
int main() {
    return 0;
}
