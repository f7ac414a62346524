#include <velkora/Velkora.hpp>
#include <velkora/velkora.h>

#include <iostream>

// An app that builds the library in its own tree: it links and the library answers.
int main() {
    std::cout << "version " << velkora_version_string();
    return velkora_version_number() == velkora::VelkoraVersionNumber ? 0 : 1;
}
