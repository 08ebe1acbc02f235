// The launcher's configuration, updater.config.xml: server addresses and
// every text the launcher shows, one value per key of the key table.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ConfigKey {
    const char* key;
    const char* group;             // "URL" or "String"
    int check;                     // number shown when the value is empty; 0 for an optional key
    const char* english = nullptr; // what an optional text shows when the file has none
};

// The check number of the Revisions address (missing, or not an address).
constexpr int kRevisionsCheck = 196;
// The number shown with the FailedConnectServer text.
constexpr int kConnectServerCheck = 233;

extern const char kConfigNotExistText[];
extern const char kConfigVersionText[];
extern const char kConfigNotUtf8Text[];

class CConfig {
public:
    struct Failure {
        std::string text;
        int number;
    };

    static const std::vector<ConfigKey>& KeyTable();

    // Reads the file; the failure names the message and number to show.
    std::optional<Failure> Load(const std::string& path);

    // The value of a key; empty for a key the file does not hold.
    const std::string& Get(std::string_view key) const;
    // Whether the file holds the key, empty or not: an optional key given
    // empty is a mistake to report, not the key left out.
    bool Has(std::string_view key) const;
    // A value set by the program counts as given when it is not empty.
    void Set(std::string_view key, std::string value);

private:
    std::map<std::string, std::string, std::less<>> m_values;
    std::set<std::string, std::less<>> m_present;
};

// The process-wide configuration, read once at start-up.
CConfig& Config();
// Shorthand for Config().Get(key).
inline const std::string& ConfigText(std::string_view key) {
    return Config().Get(key);
}
// An optional text: the configured one, or the key table's English default
// when the file has none.
std::string ConfigTextOrDefault(std::string_view key);
// An optional value where empty means something: the file's value when it
// holds the key, even empty, else the key table's default.
std::string ConfigValueOrDefault(std::string_view key);

// Loads the installation folder's file; shows the message and ends the process on failure.
void LoadConfig();
