#include "cli/Commands.h"

#include <clocale>
#include <iostream>

int main(int argc, char** argv)
{
    // Size texts use the user's thousands separator.
    std::setlocale(LC_ALL, "");
    std::ios::sync_with_stdio(false);
    return densora::cli::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
