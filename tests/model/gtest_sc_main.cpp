// The SystemC library wants an sc_main; these test programs start from
// GoogleTest's main instead and build each simulation in a child process.
extern "C" int sc_main(int, char*[]) { return 0; }
