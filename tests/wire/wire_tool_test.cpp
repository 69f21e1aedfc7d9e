// Runs zenk-wire itself: what a developer types, what comes out, and the exit code.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string quoted(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// args are passed as separate words; stdinText (when given) is piped in.
ToolRun wire(const std::string& args, const char* stdinText = nullptr) {
    char dir[] = "/tmp/zenk-wire-test-XXXXXX";
    if (!mkdtemp(dir)) return {-1, "", "mkdtemp failed"};
    const std::string base = dir;
    std::string command = std::string(ZENK_WIRE_TOOL) + " " + args;
    if (stdinText) {
        std::ofstream(base + "/in", std::ios::binary) << stdinText;
        command += " <" + base + "/in";
    } else {
        command += " </dev/null";
    }
    command += " >" + base + "/out 2>" + base + "/err";
    const int status = std::system(command.c_str());
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(base + "/out"),
                slurp(base + "/err")};
    std::system(("rm -rf " + base).c_str());
    return run;
}

TEST(WireTool, DecodesAndEncodesTheProtocolsOwnMessages) {
    const struct {
        const char* hex;
        const char* json;
    } rows[] = {
        {"45434320706163 6b4103a0", R"([{"Collection":[{"String":"pack"},{"Long":5}]}])"},
        {"010280 00", R"([{"Long":0},{"Bool":true},null])"},
        {"4107ea820343585349445f696e76616c6964410180",
         R"([{"Long":117},{"Long":1},{"String":"SID_invalid"},{"Long":1}])"},
        {"4140ffffffffffffffff", R"([{"Long":-1}])"},
        {"441834 2194", R"([{"Array":[{"String":"e"},{"String":""}]}])"},
        {"44146deaD0", R"([{"ByteArray":"dead"}])"},
        {"", "[]"},
    };
    for (const auto& row : rows) {
        const ToolRun decoded = wire(std::string("decode ") + quoted(row.hex));
        EXPECT_EQ(decoded.exitCode, 0) << row.hex << decoded.err;
        EXPECT_EQ(decoded.out, std::string(row.json) + "\n") << row.hex;

        std::string lower;
        for (char c : std::string(row.hex))
            if (c != ' ') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const ToolRun encoded = wire(std::string("encode ") + quoted(row.json));
        EXPECT_EQ(encoded.exitCode, 0) << row.json << encoded.err;
        EXPECT_EQ(encoded.out, lower + "\n") << row.json;
    }
}

TEST(WireTool, ReadsStandardInputWhenNoArgumentIsGiven) {
    const ToolRun decoded = wire("decode", "45 43 43 20 70 61 63 6B\n41 03 A0\n");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.out, "[{\"Collection\":[{\"String\":\"pack\"},{\"Long\":5}]}]\n");
    const ToolRun encoded = wire("encode", "[{\"GLongArray\": [1, 300]}]\n");
    EXPECT_EQ(encoded.exitCode, 0);
    EXPECT_EQ(encoded.out, "4422140684cb00\n");
}

TEST(WireTool, FullRangeOfLongsAndLatin1Texts) {
    const ToolRun encoded =
        wire(quoted("encode") + " " +
             quoted(R"([{"Long":-9223372036854775808},{"Long":9223372036854775807},)"
                    R"({"String":"caf\u00e9\u00ff"}])"));
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
    const ToolRun decoded = wire("decode " + quoted(encoded.out.substr(0, encoded.out.size() - 1)));
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.out,
              "[{\"Long\":-9223372036854775808},{\"Long\":9223372036854775807},{\"String\":"
              "\"caf\xC3\xA9\xC3\xBF\"}]\n");
}

TEST(WireTool, UnreadableInputExitsOneAndNamesThePosition) {
    const struct {
        const char* args;
        const char* mention;
    } rows[] = {
        {"decode 4z", "character 2"},
        {"decode 'ab c'", "character 4"},
        {"encode '[{\"Long\": 1}'", "column"},
        {"encode '[{\"Colour\": 1}]'", "$[0] has the unknown type name \"Colour\""},
        {"encode '[{\"Long\": 1, \"Bool\": true}]'",
         "$[0] must be null or an object with exactly one key"},
        {"encode '[{\"Collection\": [null, {\"Long\": 9223372036854775808}]}]'",
         "$[0].Collection[1].Long is outside the signed 64-bit range"},
        {"encode '[{\"Long\": 1.5}]'", "$[0].Long must be an integer"},
        {"encode '[{\"String\": \"\\u0100\"}]'", "$[0].String holds a character above U+00FF"},
        {"encode '[{\"ByteArray\": \"abc\"}]'", "$[0].ByteArray lone hex digit"},
        {"encode '{\"Long\": 1}'", "$ must be a list"},
        {"frobnicate", "usage"},
    };
    for (const auto& row : rows) {
        const ToolRun run = wire(row.args);
        EXPECT_EQ(run.exitCode, 1) << row.args;
        EXPECT_EQ(run.out, "") << row.args;
        EXPECT_NE(run.err.find(row.mention), std::string::npos) << row.args << ": " << run.err;
    }
}

TEST(WireTool, DecoderErrorsExitTwoWithAnEmptyList) {
    const ToolRun run = wire("decode 0106");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "[]\n");
    EXPECT_NE(run.err.find("ASN Unsupported value type"), std::string::npos) << run.err;
}

TEST(WireTool, DiagnosticsGoToStandardErrorOnly) {
    // A String of nine bits: a wrong length, not an error.
    const ToolRun decoded = wire("decode 4309");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.out, "[{\"String\":\"\"}]\n");
    EXPECT_NE(decoded.err.find("ASN Wrong value length"), std::string::npos);

    const ToolRun encoded =
        wire(quoted("encode") + " " + quoted(R"([{"Array":[{"ByteArray":"01"}]}])"));
    EXPECT_EQ(encoded.exitCode, 0);
    EXPECT_EQ(encoded.out, "440640\n");
    EXPECT_NE(encoded.err.find("Wrong nested array item"), std::string::npos);

    // A message the encoder refuses is reported, with nothing on standard output.
    const ToolRun refused =
        wire(quoted("encode") + " " + quoted(R"([{"Array":[{"Long":1},{"String":"x"}]}])"));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("Mixed array item"), std::string::npos);
}

}  // namespace
