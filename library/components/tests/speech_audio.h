#pragma once
// Test audio made at test time: sentences spoken by Debian's espeak-ng between stretches of
// silence, resampled by FFmpeg to the rate a test asks for, as interleaved 16-bit PCM.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace kvtest {

// Mono 16-bit samples at a given rate.
struct Clip {
    std::vector<int16_t> samples;
    int rate = 0;
    std::string error;
};

// Speaks text with espeak-ng and resamples it to rate with FFmpeg; leading and trailing silence
// are trimmed, so the clip is speech from its first to its last sample.
inline Clip spoken(const std::string& text, int rate) {
    Clip c;
    c.rate = rate;
    static int counter = 0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kv_speech_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    const std::string wav = (dir / "speech.wav").string(), raw = (dir / "speech.raw").string();
    std::ofstream(dir / "text.txt") << text;
    const std::string speak =
        "espeak-ng -v en-us -s 160 -f '" + (dir / "text.txt").string() + "' -w '" + wav + "' >/dev/null 2>&1";
    const std::string convert = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + wav + "' -ac 1 -ar " +
                                std::to_string(rate) + " -f s16le '" + raw + "'";
    if (std::system(speak.c_str()) != 0) {
        c.error = "espeak-ng failed (package espeak-ng): " + speak;
    } else if (std::system(convert.c_str()) != 0) {
        c.error = "ffmpeg failed: " + convert;
    } else {
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        c.samples.resize(bytes.size() / 2);
        for (size_t i = 0; i < c.samples.size(); ++i)
            c.samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                                (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
        auto loud = [](int16_t v) { return std::abs(static_cast<int>(v)) > 300; };
        const auto first = std::find_if(c.samples.begin(), c.samples.end(), loud);
        const auto last = std::find_if(c.samples.rbegin(), c.samples.rend(), loud).base();
        if (first >= last) {
            c.error = "espeak-ng produced no audible speech";
            c.samples.clear();
        } else {
            c.samples = std::vector<int16_t>(first, last);
        }
    }
    std::filesystem::remove_all(dir);
    return c;
}

// A stretch of the recording, in seconds.
struct Span {
    double begin, end;
};

// Speech between silences: the first channel holds silence, sentence A, silence, sentence B,
// silence. A second channel, when asked for, holds a short word in the middle of each silence of the
// first and is quiet elsewhere, so a detector that listened to it would hear speech in the silences.
// Every channel carries faint noise (about -66 dBFS), as a real recording would.
struct SpeechRecording {
    int rate = 0;
    int channels = 1;
    std::vector<int16_t> interleaved;
    std::vector<Span> speech;   // of the first channel
    std::vector<Span> silence;  // of the first channel
    double seconds = 0;
    std::string error;
};

inline SpeechRecording speech_between_silences(int rate, int channels, double silence_seconds = 2.0) {
    SpeechRecording r;
    r.rate = rate;
    r.channels = channels;
    const Clip a =
        spoken("The quick brown fox jumps over the lazy dog, and everyone in the village saw it happen.", rate);
    const Clip b =
        spoken("Every morning we walk along the river to the old station, where the trains still stop.", rate);
    const Clip word = spoken("Hello there.", rate);
    for (const Clip* c : {&a, &b, &word})
        if (!c->error.empty()) {
            r.error = c->error;
            return r;
        }
    const auto silence = static_cast<size_t>(silence_seconds * rate);
    std::vector<int16_t> first, second;
    auto add = [&](const std::vector<int16_t>& samples, bool is_speech) {
        const double begin = static_cast<double>(first.size()) / rate;
        first.insert(first.end(), samples.begin(), samples.end());
        const double end = static_cast<double>(first.size()) / rate;
        (is_speech ? r.speech : r.silence).push_back({begin, end});
    };
    const std::vector<int16_t> quiet(silence, 0);
    add(quiet, false);
    add(a.samples, true);
    add(quiet, false);
    add(b.samples, true);
    add(quiet, false);
    second.assign(first.size(), 0);
    for (const Span& s : r.silence) {
        const auto middle = static_cast<size_t>((s.begin + s.end) / 2 * rate);
        const size_t start = middle - std::min(middle, word.samples.size() / 2);
        for (size_t i = 0; i < word.samples.size() && start + i < second.size(); ++i)
            second[start + i] = word.samples[i];
    }
    std::mt19937 noise(12345);
    std::uniform_int_distribution<int> faint(-16, 16);
    r.interleaved.resize(first.size() * static_cast<size_t>(channels));
    for (size_t i = 0; i < first.size(); ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const int v = (ch == 0 ? first[i] : second[i]) + faint(noise);
            r.interleaved[i * channels + ch] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
        }
    }
    r.seconds = static_cast<double>(first.size()) / rate;
    return r;
}

}  // namespace kvtest
