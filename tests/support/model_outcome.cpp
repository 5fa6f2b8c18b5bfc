/*
 * Runs one table row: builds the request, calls the row's parser and checks either the listed
 * fields or the exact error, depending on whether `error` is empty.
 */
#include "support/model_outcome.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace support {

void expect_row(const ModelRow& row) {
    SCOPED_TRACE(row.what);
    tavix::ser::OperationRequestMessage request;
    request.opcode = row.opcode;
    request.parameters = row.parameters;
    const ModelOutcome outcome = row.parse(request);
    if (row.error.empty()) {
        // The streamed text is evaluated only on failure, which is just when `error` holds a value
        // to read.
        ASSERT_FALSE(outcome.error) << "unexpected error: " << outcome.error->debug_message.value_or("");
        for (const auto& field : row.fields) {
            // Compares whole "Name=value" strings; view fields the row doesn't list go unchecked.
            EXPECT_NE(std::find(outcome.fields.begin(), outcome.fields.end(), field), outcome.fields.end())
                << field << " not in: " << fmt::format("{}", fmt::join(outcome.fields, " "));
        }
        return;
    }
    ASSERT_TRUE(outcome.error) << "parsed: " << fmt::format("{}", fmt::join(outcome.fields, " "));
    EXPECT_EQ(outcome.error->opcode, row.opcode);
    EXPECT_EQ(outcome.error->return_code, -2);
    EXPECT_EQ(outcome.error->debug_message, row.error);
    EXPECT_TRUE(outcome.error->parameters.empty());
}

}  // namespace support
