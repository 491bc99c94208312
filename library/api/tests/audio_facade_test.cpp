// The facade's audio input: the engine's answer comes back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/QuorinAPI.h"
#include "kvtest/log_level.h"
#include "runtime/KVLog.h"

using namespace tvk;

TEST(FacadeAudio, SetAudioReturnsWhetherTheChunkWasTaken) {
    kvtest::LogLevel quiet(KV_LOG_ERROR_ONLY);
    const std::vector<std::uint8_t> bytes(4096, 0);
    // Sizes are in bytes: 4096 bytes of 16-bit stereo are 1024 frames, about 21 ms at 48 kHz,
    // while 1024 bytes of 16-bit mono are 512 samples, 32 ms at 16 kHz.
    struct Case {
        const char* name;
        const std::uint8_t* data;
        int length, rate, channels, bytes_per_sample;
        int code;
    } cases[] = {
        {"48 kHz stereo, less than a block", bytes.data(), 4096, 48000, 2, 2, 0},
        {"16 kHz mono, one block", bytes.data(), 1024, 16000, 1, 2, 0},
        {"24-bit", bytes.data(), 4096, 48000, 2, 3, 1},
        {"no data", nullptr, 4096, 48000, 2, 2, 1},
        {"negative rate", bytes.data(), 4096, -48000, 2, 2, 1},
    };
    // One facade takes the whole table and init is never called, so set_audio has to answer
    // correctly before it.
    QuorinAPI api;
    for (const Case& c : cases) {
        // Swallows whatever a refused chunk prints; the text itself is not compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(api.set_audio(c.data, c.length, c.rate, c.channels, c.bytes_per_sample), c.code) << c.name;
        testing::internal::GetCapturedStderr();
    }
}
