// Every text the device identity and its small stores can show or log.
#pragma once

namespace varnel::identity::texts {

// Data directory.
inline constexpr const char* kHomeMissing = "variable HOME absente";
inline constexpr const char* kHomeRelative = "variable HOME relative refusée : {}";
inline constexpr const char* kCreating = "création de {}";
inline constexpr const char* kProtecting = "protection de {}";

// Sealing key and sealed files.
inline constexpr const char* kRandom = "aléa : {}";
inline constexpr const char* kKeyCorrupt = "clé Varnel du trousseau corrompue";
inline constexpr const char* kKeyRead = "lecture de la clé Varnel du trousseau";
inline constexpr const char* kKeyStore = "enregistrement de la clé Varnel dans le trousseau";
inline constexpr const char* kEncrypt = "chiffrement";
inline constexpr const char* kTruncated = "secret tronqué";
inline constexpr const char* kDecrypt = "déchiffrement (clé du trousseau changée ?)";
inline constexpr const char* kDecryptFile = "déchiffrement de {}";
inline constexpr const char* kReading = "lecture de {}";
inline constexpr const char* kWriting = "écriture de {}";

// Device key pair and name.
inline constexpr const char* kDeviceKeyDecrypt = "déchiffrement de device.key";
inline constexpr const char* kDeviceKeyCorrupt = "device.key corrompu";
inline constexpr const char* kDeviceKeyCreated = "nouvelle identité d'appareil créée : {}";
inline constexpr const char* kDefaultDeviceName = "Appareil";

// Probe cache.
inline constexpr const char* kProbeNotRemembered = "débit mesuré non mémorisé";

// Known hosts.
inline constexpr const char* kKnownKeyDiffers =
    "⚠ la clé fournie diffère de celle mémorisée pour {} : la nouvelle sera utilisée";
inline constexpr const char* kKnownKeyRemembered = "clé du host mémorisée : --host-key n'est plus nécessaire";
inline constexpr const char* kKnownKeyNotRemembered = "clé du host non mémorisée : {}";

}  // namespace varnel::identity::texts
