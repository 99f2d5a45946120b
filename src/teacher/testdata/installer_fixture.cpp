// A stand-in installer: the installer check signs copies of this program.
int wmain() { return 0; }
