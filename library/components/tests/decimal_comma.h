#pragma once
// A process locale that writes and reads numbers with a decimal comma, in both worlds: the C++
// global locale (streams) and the C locale (strtod, std::stod, printf). The C locale comes from
// the system when it has a German or French one; otherwise it is compiled at test time with
// localedef (Debian's locales package) into a temporary folder named by LOCPATH.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>

#include <unistd.h>

namespace kvtest {

class DecimalComma {
public:
    // Switches both locales; ok() says whether the C locale could be switched (the C++ one always is).
    DecimalComma() {
        struct Comma : std::numpunct<char> {
            char do_decimal_point() const override { return ','; }
            char do_thousands_sep() const override { return '.'; }
            std::string do_grouping() const override { return "\3"; }
        };
        previous_cpp_ = std::locale::global(std::locale(std::locale::classic(), new Comma));
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        previous_c_ = current ? current : "C";
        ok_ = switch_c_locale();
    }
    ~DecimalComma() {
        std::setlocale(LC_NUMERIC, previous_c_.c_str());
        std::locale::global(previous_cpp_);
    }
    DecimalComma(const DecimalComma&) = delete;
    DecimalComma& operator=(const DecimalComma&) = delete;

    bool ok() const { return ok_; }
    const std::string& why_not() const { return why_not_; }

private:
    bool comma_now() const {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        return std::string(text) == "0,5";
    }

    bool switch_c_locale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (std::setlocale(LC_NUMERIC, name) != nullptr && comma_now()) return true;
        }
        // Compile one (a few seconds), once per process.
        struct Compiled {
            std::string dir;
            Compiled() {
                const auto d = std::filesystem::temp_directory_path() / ("kv_locale_" + std::to_string(::getpid()));
                std::filesystem::create_directories(d);
                const std::string cmd =
                    "localedef -i de_DE -f UTF-8 '" + (d / "de_DE.utf8").string() + "' >/dev/null 2>&1";
                if (std::system(cmd.c_str()) == 0)
                    dir = d.string();
                else
                    std::filesystem::remove_all(d);
            }
            ~Compiled() {
                std::error_code ignored;
                if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
            }
        };
        static const Compiled compiled;
        const std::string& folder = compiled.dir;
        if (folder.empty()) {
            why_not_ = "no decimal-comma C locale on this system and localedef could not make one (package locales)";
            return false;
        }
        ::setenv("LOCPATH", folder.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr && comma_now()) return true;
        why_not_ = "the compiled de_DE locale in " + folder + " could not be selected";
        return false;
    }

    std::locale previous_cpp_;
    std::string previous_c_;
    bool ok_ = false;
    std::string why_not_;
};

}  // namespace kvtest
