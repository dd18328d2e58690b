#pragma once
// The run errors a run can end with, written out here and not taken from the program's table:
// each number, its name in English and the text of its report in code page 850 (the accents
// as DOS shows them: \x82 e acute, \x85 a grave, \x88 e circumflex, \x8A e grave).
#include <string_view>

struct ListedRunError {
  int number;
  std::string_view english;
  std::string_view text;
};

inline constexpr ListedRunError kListedRunErrors[] = {
    {5, "illegal function call", "Appel de fonction interdit"},
    {7, "out of memory", "M\x82moire insuffisante"},
    {52, "bad file name or number", "Nom ou num\x82ro de fichier incorrect"},
    {53, "file not found", "Fichier introuvable"},
    {55, "file already open", "Fichier d\x82j\x85 ouvert"},
    {57, "device I/O error", "Erreur d'E/S du p\x82riph\x82rique"},
    {61, "disk full", "Disque satur\x82"},
    {62, "input past end of file", "L'entr\x82" "e d\x82passe la fin de fichier."},
    {63, "bad record number", "Num\x82ro d'enregistrement incorrect"},
    {64, "bad file name", "Nom de fichier incorrect"},
    {67, "too many files", "Trop de fichiers"},
    {68, "device unavailable", "P\x82riph\x82rique non disponible"},
    {70, "permission denied", "Acc\x8As refus\x82"},
    {71, "disk not ready", "Disque non pr\x88t"},
    {72, "disk media error", "Disque d\x82" "fectueux"},
    {75, "path/file access error", "Erreur de chemin/d'acc\x8As au fichier"},
    {76, "path not found", "Chemin d'acc\x8As introuvable"},
};
