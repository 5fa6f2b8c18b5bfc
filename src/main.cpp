#include <cstdio>

int main() {
    std::puts("tavix_server: the server is not assembled yet; it will read config.yml and serve its ports.");
    return 0;
}
