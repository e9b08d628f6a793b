/*
 * Runs the real command-line program against a local service process on a spoken recording, checks
 * that its JSON text is close enough to the known words, that each sentence begins before it ends,
 * and that the secret key never reaches standard error.
 */
#include "cli_process.h"
#include "credential_file.h"
#include "service_process.h"
#include "speech_samples.h"
#include "temp_folder.h"
#include "word_error_rate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The share of words allowed wrong, e.g. 2 errors in 8 words (0.25) still passes.
constexpr double cli_wer_bound = 0.25;

} // namespace

TEST(CliRecognition, SpokenFileGivesItsWords) {
    TempFolder dir;
    ServiceProcess service(RUVASTO_SERVICE_PROGRAM, dir.path());
    save_credentials(dir / "result.txt", {ServiceProcess::appid, ServiceProcess::secret_key});
    encode_raw_speech(goforward_raw, "-c:a pcm_s16le", dir / "goforward.wav");

    const CliRun result =
        run_cli({"--api", service.api_root(), "--format", "json", "goforward.wav"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json output = nlohmann::json::parse(result.out);
    const std::string text = output.at("text").get<std::string>();
    EXPECT_LE(word_error_rate(goforward_text, text), cli_wer_bound) << text;
    ASSERT_FALSE(output.at("sentences").empty());
    for (const nlohmann::json& sentence : output.at("sentences"))
        EXPECT_LT(sentence.at("bg").get<long>(), sentence.at("ed").get<long>());
    EXPECT_FALSE(contains(result.err, ServiceProcess::secret_key));
}
