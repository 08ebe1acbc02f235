#pragma once

#include "Commands.h"
#include "platform/File.h"
#include "zip/ZipException.h"

#include <cstdio>
#include <stdexcept>

template <typename Body> int Guarded(Body body) {
    try {
        return body();
    } catch (const CZipException& e) {
        std::fflush(stdout);
        if (e.m_cause == CZipException::tooBig)
            std::fprintf(stderr, "zip error %d: %s: %s\n", e.m_cause, e.m_fileName.c_str(),
                         e.Reason());
        else
            std::fprintf(stderr, "zip error %d: %s\n", e.m_cause, e.m_fileName.c_str());
        return kExitZip;
    } catch (const nym::CFileException& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.GetErrorMessage().c_str());
        return kExitFile;
    } catch (const std::runtime_error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return kExitFailed;
    }
}
