// The ntfs-3g rewrite: what it passes over, and that it never loses what
// another program wrote, never widens or narrows who may read a file, and
// leaves no staging folder behind.
#include "platform/NtfsRewrite.h"

#include <gtest/gtest.h>

#include <string>

using namespace densora::platform;

namespace {

TEST(NtfsRewrite, StagingFolderNames)
{
    const struct {
        const char* name;
        bool staging;
    } cases[] = {
        {".densora-rewrite-1234-5678-0a1b2c3d-deadbeef", true},
        {".densora-rewrite-1234-deadbeef", true}, // the shape older versions left
        {".densora-rewrite-", false},
        {".densora-rewrite-notes", false},
        {".densora-rewrite-12 34", false},
        {"densora-rewrite-1234-deadbeef", false},
        {".densora-rewrite", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsStagingFolderName(c.name), c.staging) << (c.name ? c.name : "(null)");
}

} // namespace
