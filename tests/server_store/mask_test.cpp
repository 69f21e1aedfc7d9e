// A connection text may carry a password; whatever the server logs shows it as "***".

#include <gtest/gtest.h>

#include "store/postgres/pg_conn.h"

namespace {

TEST(MaskConnection, HidesEveryFormOfPassword) {
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"postgresql://zenk:s3cret@db:5432/zenk", "postgresql://zenk:***@db:5432/zenk"},
        {"postgresql://zenk@db/zenk?password=s3cret&sslmode=require",
         "postgresql://zenk@db/zenk?password=***&sslmode=require"},
        {"postgresql://zenk:a%40b@db/zenk?sslmode=verify-full&password=x",
         "postgresql://zenk:***@db/zenk?sslmode=verify-full&password=***"},
        {"host=db user=zenk password=s3cret dbname=zenk",
         "host=db user=zenk password=*** dbname=zenk"},
        {"host=db password = 'it\\'s long' dbname=zenk", "host=db password = *** dbname=zenk"},
        {"postgresql://zenk@/zenk?host=/run/pg&port=5432",
         "postgresql://zenk@/zenk?host=/run/pg&port=5432"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store::postgres::maskConnection(c.text), c.logged) << c.text;
        EXPECT_EQ(store::postgres::maskConnection(c.text).find("s3cret"), std::string::npos);
    }
}

}  // namespace
