/* A Windows program for the tests: starts the kalmirod.exe it is given with
 * a FILE whose name holds a lone surrogate, which no program started from
 * Linux can pass, as Wine converts its arguments from UTF-8. The child has
 * this program's standard handles, and its exit status is this program's. */
#include <windows.h>

#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 87;
    static wchar_t command[4096];
    /* A high surrogate with no low one after it. */
    swprintf(command, sizeof command / sizeof command[0], L"\"%ls\" cs 127.0.0.1 1 \"lone \xD800 surrogate.bin\"",
             argv[1]);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(argv[1], command, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 2;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}
