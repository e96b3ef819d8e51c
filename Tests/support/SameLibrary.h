#pragma once
// Compares everything a step may change in a library, field by field (LibraryData has no equality
// of its own), naming the step in each failure.

#include <KobalindCore/Values/Models.h>

#include <gtest/gtest.h>

#include <string>

namespace kobalind::testing {

inline void expectSameLibrary(const LibraryData& actual, const LibraryData& expected, const std::string& step) {
    EXPECT_EQ(actual.tabs, expected.tabs) << step;
    EXPECT_EQ(actual.windows, expected.windows) << step;
    EXPECT_EQ(actual.topics, expected.topics) << step;
    EXPECT_TRUE(actual.embeddings == expected.embeddings) << step;
    EXPECT_EQ(actual.embedderKind, expected.embedderKind) << step;
    EXPECT_EQ(actual.topicsByAI, expected.topicsByAI) << step;
}

} // namespace kobalind::testing
