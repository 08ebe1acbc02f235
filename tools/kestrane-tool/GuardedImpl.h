/*
 * Guarded runs a command body and turns zip, file, filesystem and runtime errors into one line on
 * stderr and an exit status; other exceptions pass through.
 */
#pragma once

#include "Commands.h"
#include "platform/File.h"
#include "zip/ZipException.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

template <typename Body> int Guarded(Body body) {
    try {
        return body();
    } catch (const CZipException& e) {
        // stdout is flushed first so the error line comes after anything the command printed.
        std::fflush(stdout);
        std::fprintf(stderr, "zip error %d: %s: %s\n", e.m_cause, e.m_fileName.c_str(), e.Reason());
        return kExitZip;
    } catch (const nym::CFileException& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.GetErrorMessage().c_str());
        return kExitFile;
    } catch (const std::filesystem::filesystem_error& e) {
        // A file error like any other: status 3, with the path and the reason.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", e.path1().c_str(), e.code().message().c_str());
        return kExitFile;
    } catch (const std::runtime_error& e) {
        // filesystem_error is a runtime_error too, which is why it is caught above to get
        // kExitFile.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return kExitFailed;
    }
}
