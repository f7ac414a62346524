#include <velkora/Velkora.hpp>

#include <iostream>

int main() {
    velkora::VelkoraSettings settings = velkora::VelkoraSettings::current();
    std::cout << "default server " << settings.defaultServer << "\n";
    return settings.defaultServer.empty() ? 1 : 0;
}
