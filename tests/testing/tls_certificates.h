#pragma once
// Certificates for HTTPS tests on loopback, valid until 2126. Made with the openssl command:
//   kTestCa         a self-signed certificate authority ("Quillon Test CA")
//   kServerCert/Key localhost and 127.0.0.1, signed by kTestCa
//   kRogueCert/Key  localhost and 127.0.0.1 as well, but self-signed: no trusted authority vouches for it
// The keys are throw-away test keys and protect nothing.

namespace quillon::testing::tls {

inline constexpr const char* kTestCa = R"(-----BEGIN CERTIFICATE-----
MIIBmjCCAUGgAwIBAgIUA6yszT/2K6V4Yxxg8zx5Xv2FvdMwCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPUXVpbGxvbiBUZXN0IENBMCAXDTI2MTIxNTIxNDEwM1oYDzIx
MjYxMTIxMjE0MTAzWjAaMRgwFgYDVQQDDA9RdWlsbG9uIFRlc3QgQ0EwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAASQjGjj1AurxGJvEC2ogLbCwuGouYt3OOgODG07
IjNrDx3wtJlLRUYS3sVD4dy64+BAZPvBAqtNBDjR/dmwuL5Yo2MwYTAdBgNVHQ4E
FgQU1YxKNSrf/R2/+4brv3WZ8edUYzYwHwYDVR0jBBgwFoAU1YxKNSrf/R2/+4br
v3WZ8edUYzYwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwCgYIKoZI
zj0EAwIDRwAwRAIgNk83G5ZlTBW7bmiV0DY1pjXVYGhPnkgGZ7WaWOqfsGoCIEOI
EF0/66o9M0UcBGCoT8U3YTzpfQHe86fpfhYmHwDI
-----END CERTIFICATE-----
)";

inline constexpr const char* kServerCert = R"(-----BEGIN CERTIFICATE-----
MIIBsTCCAVagAwIBAgIUPU+ZYQNVOgXunVaaRI3Hycjq7gwwCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPUXVpbGxvbiBUZXN0IENBMCAXDTI2MTIxNTIxNDEwM1oYDzIx
MjYxMTIxMjE0MTAzWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAT9U+vvBq53ZFpuAQ+NBoV5HNQK35j83c2tXlFId9n1N4rx
1jMxbEn9rTohSrd+OoI5B2Mvgz137qqUyHkgCIE6o34wfDAaBgNVHREEEzARggls
b2NhbGhvc3SHBH8AAAEwCQYDVR0TBAIwADATBgNVHSUEDDAKBggrBgEFBQcDATAd
BgNVHQ4EFgQUG7GUHdMZqqTOA19PzOMe1yQoG/IwHwYDVR0jBBgwFoAU1YxKNSrf
/R2/+4brv3WZ8edUYzYwCgYIKoZIzj0EAwIDSQAwRgIhAKEsNAj3kLPWuOASGRPa
t45fkyWRrMiC470x2AyJ851KAiEAxpzsGnfOwTg3Lh5nDUM034RuQ/R7+dPmq2mN
iHQ2s0g=
-----END CERTIFICATE-----
)";

inline constexpr const char* kServerKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgRBuEiUfrjsPCLhD5
3ocYxlc7CcSK1rkPWg3dEIPrJq6hRANCAAT9U+vvBq53ZFpuAQ+NBoV5HNQK35j8
3c2tXlFId9n1N4rx1jMxbEn9rTohSrd+OoI5B2Mvgz137qqUyHkgCIE6
-----END PRIVATE KEY-----
)";

inline constexpr const char* kRogueCert = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIUbKuabjjypS1Kx25pxRdrwoT/ShIwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNTIxNDEwM1oYDzIxMjYxMTIx
MjE0MTAzWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARSotFMpFRl6gRfmq9mOADgzu0e7zIvfiWPhlObGG14rZH+RaEXdwT/
spzC+T9AoOEjAU0tlRiCbzEWK4PXAjrYo28wbTAdBgNVHQ4EFgQUXQsYYxwgSSvV
IE6i740CUCXI/ScwHwYDVR0jBBgwFoAUXQsYYxwgSSvVIE6i740CUCXI/ScwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDSAAwRQIgDDd5izp4Yu4KCkfZCq02U47bALodmkGxzN0SPUgOxRkCIQCX
ZgJF0FO/v9dGPTJ5W1QNq2iXTxI4r6jI1fNe1EkB7Q==
-----END CERTIFICATE-----
)";

inline constexpr const char* kRogueKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg42vRcFdfJ1QJ7+T1
r9Ter/70kOFYvnTF4cegF5COrnWhRANCAARSotFMpFRl6gRfmq9mOADgzu0e7zIv
fiWPhlObGG14rZH+RaEXdwT/spzC+T9AoOEjAU0tlRiCbzEWK4PXAjrY
-----END PRIVATE KEY-----
)";

}  // namespace quillon::testing::tls
