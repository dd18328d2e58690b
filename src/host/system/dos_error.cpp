#include "host/system/dos_error.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace host {
namespace {

// Accented letters are code page 850 bytes: 0x82 e acute, 0x85 a grave, 0x88 e circumflex,
// 0x8A e grave. Each escape is closed by a string break so that no letter joins it.
constexpr std::array<DosErrorInfo, 17> kErrors{{
    {DosError::IllegalFunctionCall, "Appel de fonction interdit"},
    {DosError::OutOfMemory, "M\x82" "moire insuffisante"},
    {DosError::BadFileNameOrNumber, "Nom ou num\x82" "ro de fichier incorrect"},
    {DosError::FileNotFound, "Fichier introuvable"},
    {DosError::FileAlreadyOpen, "Fichier d\x82" "j\x85" " ouvert"},
    {DosError::DeviceIoError, "Erreur d'E/S du p\x82" "riph\x82" "rique"},
    {DosError::DiskFull, "Disque satur\x82"},
    {DosError::InputPastEndOfFile, "L'entr\x82" "e d\x82" "passe la fin de fichier."},
    {DosError::BadRecordNumber, "Num\x82" "ro d'enregistrement incorrect"},
    {DosError::BadFileName, "Nom de fichier incorrect"},
    {DosError::TooManyFiles, "Trop de fichiers"},
    {DosError::DeviceUnavailable, "P\x82" "riph\x82" "rique non disponible"},
    {DosError::PermissionDenied, "Acc\x8a" "s refus\x82"},
    {DosError::DiskNotReady, "Disque non pr\x88" "t"},
    {DosError::DiskMediaError, "Disque d\x82" "fectueux"},
    {DosError::PathFileAccessError, "Erreur de chemin/d'acc\x8a" "s au fichier"},
    {DosError::PathNotFound, "Chemin d'acc\x8a" "s introuvable"},
}};

}  // namespace

std::span<const DosErrorInfo> dos_errors() { return kErrors; }

std::string_view dos_error_text(DosError code) {
  auto it = std::find_if(kErrors.begin(), kErrors.end(),
                         [code](const DosErrorInfo& e) { return e.code == code; });
  return it == kErrors.end() ? std::string_view{} : it->text;
}

DosError dos_error_from_errno(int error_number, bool missing_folder) {
  switch (error_number) {
    case 0: return DosError::None;
    case ENOENT:
    case ENOTDIR: return missing_folder ? DosError::PathNotFound : DosError::FileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return DosError::PathFileAccessError;
    case EWOULDBLOCK:
    case ETXTBSY:
    case EROFS: return DosError::PermissionDenied;
    case EMFILE:
    case ENFILE: return DosError::TooManyFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return DosError::DiskFull;
    case EIO: return DosError::DeviceIoError;
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ: return DosError::BadFileName;
    case ENOMEM: return DosError::OutOfMemory;
    case ENXIO:
    case ENODEV: return DosError::DeviceUnavailable;
    // A removable disk that is gone, or a network file whose server forgot it.
    case ENOMEDIUM:
    case ESTALE: return DosError::DiskNotReady;
    // The file system found its own structures damaged.
    case EUCLEAN: return DosError::DiskMediaError;
    case ELOOP: return DosError::PathNotFound;
    default: return DosError::PathFileAccessError;
  }
}

}  // namespace host
