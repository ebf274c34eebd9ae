Sender=boss@partner.example
Recipients=alice@example.com,trap@example.com
AuthenticationStatus=1
