// relayline.exe on Windows. The tool itself is in vantrel-partner.exe, which runs it when started under
// the name relayline: both tools need the same static Qt Core and OpenSSL, and the download would
// otherwise carry them twice. This starts vantrel-partner.exe from its own folder with the same command
// line, standard handles, working folder and environment, waits for it, and ends with its exit code.
// It links nothing but the system, so that it stays a few kilobytes.

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// Starting under a wrong name or beside no partner program is a usage fault like a wrong option.
constexpr DWORD ExitUsage = 2;

std::wstring OwnPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The arguments after the program's own name, as typed. The name is read by the rule the C runtime
// uses for it: up to the closing quote when it starts with one, else up to the first blank.
const wchar_t* ArgumentsOf(const wchar_t* commandLine) {
    const wchar_t* at = commandLine;
    if (*at == L'"') {
        ++at;
        while (*at && *at != L'"')
            ++at;
        if (*at)
            ++at;
    } else {
        while (*at && *at != L' ' && *at != L'\t')
            ++at;
    }
    while (*at == L' ' || *at == L'\t')
        ++at;
    return at;
}

void Fail(const std::wstring& message) {
    const std::wstring line = L"relayline: " + message + L"\r\n";
    DWORD written = 0;
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (!WriteConsoleW(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                              0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), bytes,
                            nullptr, nullptr);
        WriteFile(error, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    }
}

std::wstring SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : L"error " + std::to_wstring(code);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    return message;
}

// Ctrl+C and Ctrl+Break reach every program on the console: the partner program ends on them, and this
// one waits for it to say how. (Ignoring them with a null handler would be inherited by the child.)
BOOL WINAPI LeaveInterruptsToTheChild(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

} // namespace

int main() {
    const std::wstring self = OwnPath();
    const std::size_t folderEnd = self.find_last_of(L"\\/");
    if (self.empty() || folderEnd == std::wstring::npos) {
        Fail(L"cannot find its own folder: " + SystemMessage(GetLastError()));
        return ExitUsage;
    }
    const std::wstring partner = self.substr(0, folderEnd + 1) + L"vantrel-partner.exe";
    // The partner program reads the tool from the name it was started under.
    std::wstring commandLine = L"relayline";
    if (const wchar_t* arguments = ArgumentsOf(GetCommandLineW()); *arguments)
        commandLine.append(L" ").append(arguments);

    SetConsoleCtrlHandler(LeaveInterruptsToTheChild, TRUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(partner.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        Fail(L"cannot start " + partner + L", which holds this tool: " + SystemMessage(GetLastError()));
        return ExitUsage;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = ExitUsage;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
