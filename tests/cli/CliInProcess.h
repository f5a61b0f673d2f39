#pragma once
// Runs densora-cli's entry point inside the test process, with its two
// streams captured apart, for tests of the words it reads and says.
#include "cli/Commands.h"

#include <sstream>
#include <string>
#include <vector>

namespace densora::test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline Outcome RunInProcess(const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    Outcome o;
    o.status = densora::cli::Run(args, out, err, -1);
    o.out = out.str();
    o.err = err.str();
    return o;
}

} // namespace densora::test
