/*
 * Turns an errno value into a French message: each listed code has a fixed text, and any other
 * value gets a numbered fallback text.
 */
#include "platform/os/KvErrorText.h"

#include <cerrno>

// Cases go by the C library's errno constants, so adding a name whose value equals one already
// listed (two names for one number) is a duplicate case and does not compile.
std::string KvErrnoText(int Err) {
  switch (Err) {
    // Zero is a listed case rather than the fallback, so a caller passing an errno that was never
    // set still gets a readable text instead of "erreur système 0".
    case 0: return "aucune erreur";
    case EPERM: return "opération non permise";
    case ENOENT: return "fichier ou dossier introuvable";
    case ESRCH: return "processus introuvable";
    case EINTR: return "appel interrompu";
    case EIO: return "erreur d'entrée-sortie";
    case ENXIO: return "périphérique introuvable";
    case E2BIG: return "liste d'arguments trop longue";
    case ENOEXEC: return "format de programme inconnu";
    case EBADF: return "descripteur de fichier invalide";
    case ECHILD: return "aucun processus enfant";
    case EAGAIN: return "ressource temporairement indisponible";
    case ENOMEM: return "mémoire insuffisante";
    case EACCES: return "permission refusée";
    case EFAULT: return "adresse invalide";
    case EBUSY: return "ressource occupée";
    case EEXIST: return "le fichier existe déjà";
    case EXDEV: return "lien entre deux systèmes de fichiers impossible";
    case ENODEV: return "périphérique absent";
    case ENOTDIR: return "ce n'est pas un dossier";
    case EISDIR: return "c'est un dossier";
    case EINVAL: return "argument invalide";
    case ENFILE: return "trop de fichiers ouverts sur le système";
    case EMFILE: return "trop de fichiers ouverts";
    case ETXTBSY: return "fichier en cours d'exécution";
    case EFBIG: return "fichier trop grand";
    case ENOSPC: return "plus de place sur le disque";
    case ESPIPE: return "déplacement impossible";
    case EROFS: return "système de fichiers en lecture seule";
    case EMLINK: return "trop de liens";
    case EPIPE: return "tube fermé";
    case ENAMETOOLONG: return "nom trop long";
    case ENOSYS: return "fonction non disponible";
    case ENOTEMPTY: return "le dossier n'est pas vide";
    case ELOOP: return "trop de liens symboliques";
    case EDQUOT: return "quota de disque dépassé";
    case ENOTSUP: return "opération non prise en charge";
    case ETIMEDOUT: return "délai dépassé";
    case ECONNREFUSED: return "connexion refusée";
    case ECONNRESET: return "connexion interrompue par l'autre partie";
    case EHOSTUNREACH: return "hôte injoignable";
    case ENETUNREACH: return "réseau injoignable";
    case EADDRINUSE: return "adresse déjà utilisée";
    case ESTALE: return "fichier réseau périmé";
  }
  // Any value not listed, negatives included, ends here: 9999 gives "erreur système 9999", so the
  // message still carries the number.
  return "erreur système " + std::to_string(Err);
}
