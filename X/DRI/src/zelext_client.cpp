// zelext client.
