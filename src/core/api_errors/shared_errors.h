// The coded errors that several subsystems return and their callers tell
// apart by identity (errors::Is), also when wrapped. Each is made once and
// never destroyed.
#pragma once

#include "core/errors/error.h"

namespace lumora::core::api_errors {

// "game files corrupted, please check your game files" (kCodeGameFilesCorrupted):
// an Android game whose emulator instance is gone, or that has none recorded.
extern const errors::Error& ErrGameFilesCorrupted;

// "checksum mismatch, please retry again" (kCodeChecksumMismatch): a
// downloaded package whose digest differs from the expected one.
extern const errors::Error& ErrChecksumMismatch;

// "emulator engine is not ready" (kCodeEmulatorEngineNotReady).
extern const errors::Error& ErrEmulatorEngineNotReady;

// "game is not ready to play" (code 100): the game's status allows no play.
extern const errors::Error& ErrGameNotReadyToPlay;

}  // namespace lumora::core::api_errors
